#include "app/unbuilt.h"
