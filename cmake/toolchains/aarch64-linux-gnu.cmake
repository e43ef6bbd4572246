# Cross-build for a 64-bit ARM board with Debian's cross compilers and the multiarch -dev packages
# (dpkg --add-architecture arm64). There is no cross pkg-config wrapper, so pkg-config is pointed
# at the target's own .pc files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BIXZAL_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
