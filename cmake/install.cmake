# What `cmake --install` puts in place for hosts: the shared library, its header, a CMake
# package (target qxcore::qxcore) and a pkg-config file; tools/ installs the qxproxy program.
# Nothing else has install rules.
set(QX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxcore)

install(TARGETS qxcore EXPORT qxcoreTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/qxcore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qxcoreTargets NAMESPACE qxcore:: DESTINATION ${QX_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qxcoreConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/qxcoreConfig.cmake
                              INSTALL_DESTINATION ${QX_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qxcoreConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qxcoreConfig.cmake ${CMAKE_BINARY_DIR}/qxcoreConfigVersion.cmake
        DESTINATION ${QX_CMAKE_PACKAGE_DIR})

# The pkg-config file names absolute paths, so it is written when installing: the prefix
# is then the one given to `cmake --install --prefix`, not the one configured.
install(CODE "
  set(QX_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/qxcore.pc.in\")
  set(QX_PC_STAGED \"${CMAKE_BINARY_DIR}/qxcore.pc\")
  set(QX_PC_VERSION \"${PROJECT_VERSION}\")
  set(QX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_pkgconfig.cmake\")
")

