# Debian packages, made with `cpack -G DEB` from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr: the runtime library under its SONAME, the
# development files with the reference, the tool with the udev rule, and the
# Python package. The runtime package carries a shlibs file (so packages
# built against it depend on it correctly) and an ldconfig trigger, as
# Debian's own library packages do. Each package has its copyright file and
# changelog in /usr/share/doc/<package> (docs/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/package_names.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tqx5903)
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "TQX5903 library maintainers <tqx5903@quorvane.example>")
# Each package states its own summary, the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
if(TQX_PYTHON_PACKAGE)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_STRIP_FILES ON)
if(TARGET tqx5903-usb-sim)
  list(APPEND CPACK_COMPONENTS_ALL usbsim)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links this build's own library, which dpkg-shlibdeps finds here;
# its dependency on the runtime package is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TQX_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache through dpkg's trigger. CPack still writes an ldconfig
# call into postinst and postrm; the two together do no harm.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/runtime/triggers)
# The udev rule that lets a user who is not root open a card comes with the
# tool's package, so the library package stays free of unversioned files.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS tqx5903)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "TQX5903 card library: runtime\nThe shared library through which programs reach TQX5903 USB\ndata-acquisition cards (analog inputs, analog outputs, digital I/O and\ncounters) and the virtual cards of the tqx5903 tool, with the card's\nsettings kept per user and a process-wide error log.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TQX_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TQX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "TQX5903 card library: development files\nThe C header, the link library, the pkg-config file and the CMake\npackage for programs that use TQX5903 cards, with the library's\nreference (HTML, generated from the header) and libTQX5903(3).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${TQX_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${TQX_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "gnuplot-nox, tqx5903-usb-sim")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "command-line tool and udev rule for TQX5903 cards\nLists cards, acquires to CSV or binary files, drives the outputs, checks\nwhat stands between the user and a card (tqx5903 doctor) and serves\nvirtual cards for trying programs without hardware. The udev rule lets the\nuser at the seat and the group plugdev open a card without root.")
# postinst reloads udev where it runs, so a card plugged in before the
# install can be opened at once; postrm forgets the rule again.
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/tool/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/tool/postrm)
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The Python package: pure Python, one package for every architecture.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${TQX_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-numpy, ${TQX_DEB_RUNTIME} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "tqx5903 (= ${PROJECT_VERSION}), python3-h5py")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python 3 interface to TQX5903 data-acquisition cards\nReads a card's analog inputs as numpy arrays in volts, streams blocks,\ndrives the outputs and counters, and turns the card's failures into\nexceptions. Virtual cards of the tqx5903 tool stand in for hardware.")

# The USB emulator of `tqx5903 sim --usb`, apart from the tool so that the
# tool does not depend on umockdev.
set(CPACK_DEBIAN_USBSIM_PACKAGE_NAME tqx5903-usb-sim)
set(CPACK_DEBIAN_USBSIM_PACKAGE_SECTION science)
set(CPACK_DEBIAN_USBSIM_PACKAGE_DEPENDS "tqx5903 (= ${PROJECT_VERSION}), libumockdev0")
set(CPACK_DEBIAN_USBSIM_DESCRIPTION
  "TQX5903 card tool: emulated USB cards\nThe emulator that 'tqx5903 sim --usb' runs: virtual cards as USB devices\nbehind umockdev, for trying programs that reach cards over libusb.")

include(CPack)
