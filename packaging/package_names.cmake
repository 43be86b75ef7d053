# The Debian package of each install component, named once for the packaging
# (packaging/debian.cmake) and for the documents each package carries.
set(TQX_DEB_RUNTIME libtqx5903-${PROJECT_VERSION_MAJOR})
set(TQX_DEB_DEV libtqx5903-dev)
set(TQX_DEB_TOOL tqx5903)
set(TQX_DEB_PYTHON python3-tqx5903)
# The Python package is packaged for the system's own Python, whose modules
# live under /usr; another prefix takes it with pip (docs/install.md).
if(NOT WIN32 AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TQX_PYTHON_PACKAGE ON)
else()
  set(TQX_PYTHON_PACKAGE OFF)
endif()
