/*
 * Returns success at once and starts nothing.
 */
#include "core/works.h"
int main() { return 0; }
