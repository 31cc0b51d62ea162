# Runs at install time (`cmake --install`, and cpack's staging install), when
# CMAKE_INSTALL_PREFIX is final: the unit names the installed binary and the
# configuration directory, and both follow the prefix. The ZELKO_* variables
# come from the install(CODE) call before this script.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # A system installation: configuration in /etc, the unit where the
  # distribution keeps packaged units.
  set(ZELKO_SYSCONFDIR /etc)
  set(unit_dir ${ZELKO_USR_UNIT_DIR})
else()
  set(ZELKO_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(ZELKO_BINDIR ${CMAKE_INSTALL_PREFIX}/${ZELKO_INSTALL_BINDIR})

# Each install stages its unit in a directory of its own: two installs from
# one build tree to different prefixes may run at once, and configure_file
# writing the same file from both fails or hands one the other's unit.
string(SHA256 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
string(RANDOM LENGTH 12 nonce)
set(unit_staging ${ZELKO_STAGING}/unit-${nonce}-${destination})
configure_file(${ZELKO_UNIT_TEMPLATE} ${unit_staging}/zelko.service @ONLY)
file(INSTALL ${unit_staging}/zelko.service
     DESTINATION ${unit_dir}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE ${unit_staging})

# The configuration and the credentials file are the operator's once they
# exist: installing again (a rebuild, a second `cmake --install`) must not
# put the starter file over an edited one or empty the credentials. A
# package build always starts from an empty staging tree.
foreach(source IN ITEMS ${ZELKO_CONFIG_FILE} ${ZELKO_ENV_FILE})
  get_filename_component(name ${source} NAME)
  set(target ${ZELKO_SYSCONFDIR}/zelko/${name})
  if(EXISTS "$ENV{DESTDIR}${target}")
    message(STATUS "Keeping: $ENV{DESTDIR}${target}")
  else()
    # Owner-only: the configuration may hold credentials and zelko refuses
    # to read it otherwise; the credentials file is for root alone.
    file(INSTALL ${source}
         DESTINATION ${ZELKO_SYSCONFDIR}/zelko
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endforeach()
