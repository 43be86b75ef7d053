# Debian packages, made with `cpack -G DEB` from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr: the runtime library under its SONAME, the
# development files, and the tool. The runtime package carries a shlibs file
# (so packages built against it depend on it correctly) and an ldconfig
# trigger, as Debian's own library packages do.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tqx5903)
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "TQX5903 library maintainers <tqx5903@localhost>")
# Each package states its own summary, the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
if(TARGET tqx5903-usb-sim)
  list(APPEND CPACK_COMPONENTS_ALL usbsim)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links this build's own library, which dpkg-shlibdeps finds here;
# its dependency on the runtime package is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(TQX_DEB_RUNTIME libtqx5903-${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TQX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "TQX5903 card library: runtime\nThe shared library through which programs reach TQX5903 cards.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtqx5903-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TQX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "TQX5903 card library: development files\nThe C header, the link library, the pkg-config file and the CMake package.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME tqx5903)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${TQX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "gnuplot-nox, tqx5903-usb-sim")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "TQX5903 card tool\nLists cards, acquires to CSV or binary files, drives the outputs and serves\nvirtual cards for trying programs without hardware.")

# The USB emulator of `tqx5903 sim --usb`, apart from the tool so that the
# tool does not depend on umockdev.
set(CPACK_DEBIAN_USBSIM_PACKAGE_NAME tqx5903-usb-sim)
set(CPACK_DEBIAN_USBSIM_PACKAGE_SECTION science)
set(CPACK_DEBIAN_USBSIM_PACKAGE_DEPENDS "tqx5903 (= ${PROJECT_VERSION}), libumockdev0")
set(CPACK_DEBIAN_USBSIM_DESCRIPTION
  "TQX5903 card tool: emulated USB cards\nThe emulator that 'tqx5903 sim --usb' runs: virtual cards as USB devices\nbehind umockdev, for trying programs that reach cards over libusb.")

include(CPack)
