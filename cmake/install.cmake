# `cmake --install build` (prefix /usr/local unless --prefix says otherwise): the programs in bin/,
# the varnel and p2p libraries in lib/, their headers in include/ and a CMake package config in
# lib/cmake/varnel/, so another project finds them with find_package(varnel) and links
# varnel::varnel. The components: programs, development, and service (the systemd unit, only in
# the Debian package: its paths are the package's).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS ${VARNEL_APP_TARGETS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

install(TARGETS varnel p2p asio EXPORT varnelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/varnel ${CMAKE_SOURCE_DIR}/p2p/include/p2p
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
set(VARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
install(EXPORT varnelTargets NAMESPACE varnel:: DESTINATION ${VARNEL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/varnelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/varnelConfig.cmake INSTALL_DESTINATION ${VARNEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/varnelConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/varnelConfig.cmake ${CMAKE_BINARY_DIR}/varnelConfigVersion.cmake
        DESTINATION ${VARNEL_CMAKE_DIR} COMPONENT development)

# The bootstrap node's unit names /usr/bin/server, where the package puts it.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/varnel-bootstrap.service
        DESTINATION lib/systemd/system COMPONENT service EXCLUDE_FROM_ALL)

# scripts/package: a Debian package of the programs and the unit (cpack --config
# build/CPackConfig.cmake). Its dependencies are the shared libraries the programs link, found by
# dpkg-shlibdeps; its postinst makes the unit's user.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VENDOR varnel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer LLM inference cluster: bootstrap node and node programs")
set(CPACK_PACKAGE_DESCRIPTION "The programs of varnel, among them the bootstrap node `server` (a libp2p node on QUIC v1 with Kademlia, identify, ping and circuit relay v2), and a systemd unit for it, varnel-bootstrap.service, which installing does not enable.")
set(CPACK_PACKAGE_CONTACT "varnel maintainers <maintainers@varnel.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL programs service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
