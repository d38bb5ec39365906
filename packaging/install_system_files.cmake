# Installs the configuration file and the systemd units (run from the install script, see
# CMakeLists.txt). With the prefix /usr they go to /etc and /lib/systemd/system, otherwise
# below the prefix; the units name the installed program and configuration folder.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir /etc/cardsrv)
  set(unit_dir /lib/systemd/system)
else()
  set(etc_dir ${CMAKE_INSTALL_PREFIX}/etc/cardsrv)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(CARDSRV_ETC_DIR ${etc_dir})
set(CARDSRV_BIN_DIR ${CMAKE_INSTALL_PREFIX}/${CARDSRV_BINDIR})
foreach(unit IN ITEMS cardsrv.service cardsrv@.service)
  configure_file(${CARDSRV_PACKAGING_DIR}/${unit}.in ${CARDSRV_WORK_DIR}/${unit} @ONLY)
endforeach()
file(INSTALL ${CARDSRV_PACKAGING_DIR}/server.xml DESTINATION ${etc_dir}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${CARDSRV_WORK_DIR}/cardsrv.service ${CARDSRV_WORK_DIR}/cardsrv@.service
     DESTINATION ${unit_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
