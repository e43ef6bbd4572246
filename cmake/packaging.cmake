# Install layout of the board and the Debian packages built from it with cpack.
# The program and its pictures sit in the working directory the service starts it in; the
# fonts come from Debian's font packages, the two the program opens under /opt/fonts by links.
set(BIXZAL_HOME opt/BixZal)

install(TARGETS bixzal RUNTIME DESTINATION ${BIXZAL_HOME})
file(GLOB BIXZAL_PICTURES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/*.png)
install(FILES ${BIXZAL_PICTURES} DESTINATION ${BIXZAL_HOME})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${BIXZAL_HOME})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bixzal.service DESTINATION lib/systemd/system)

set(BIXZAL_LINKS ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${BIXZAL_LINKS})
file(CREATE_LINK /usr/share/fonts/truetype/paratype/PTS55F.ttf ${BIXZAL_LINKS}/PTS55F_W.ttf SYMBOLIC)
file(CREATE_LINK /usr/share/fonts/truetype/paratype/PTS75F.ttf ${BIXZAL_LINKS}/PTS75F_W.ttf SYMBOLIC)
install(FILES ${BIXZAL_LINKS}/PTS55F_W.ttf ${BIXZAL_LINKS}/PTS75F_W.ttf DESTINATION opt/fonts)

set(BIXZAL_DEPENDS "fonts-dejavu-core, fonts-dejavu-extra, fonts-paratype")
if(BIXZAL_PROFILE STREQUAL "host")
  # The PC package carries the bench: simulators, launcher and web view, run against the
  # installed program. The bench lays out pictures from assets/ beside it.
  file(GLOB BIXZAL_BENCH_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.py)
  install(FILES ${BIXZAL_BENCH_FILES} DESTINATION ${BIXZAL_HOME}/bench)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/bench/web DESTINATION ${BIXZAL_HOME}/bench)
  file(CREATE_LINK . ${BIXZAL_LINKS}/assets SYMBOLIC)
  install(FILES ${BIXZAL_LINKS}/assets DESTINATION ${BIXZAL_HOME})
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/bixzal-bench DESTINATION usr/bin)
  set(CPACK_PACKAGE_NAME bixzal-bench)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Amplifier controller with its bench: simulated devices and a web view")
  string(APPEND BIXZAL_DEPENDS ", python3")
else()
  set(CPACK_PACKAGE_NAME bixzal)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Controller of the HF linear amplifier with automatic antenna tuner")
endif()

# The package version is the program's own version text.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/works.cpp BIXZAL_VERSION_LINE REGEX "kSwVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" BIXZAL_VERSION "${BIXZAL_VERSION_LINE}")

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_VERSION ${BIXZAL_VERSION})
set(CPACK_PACKAGE_CONTACT "bixzal developers <bixzal@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${BIXZAL_DEPENDS}")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/packages)
include(CPack)
