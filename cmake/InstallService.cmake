# Part of `cmake --install` (and of cpack): installs the systemd unit and the service's
# environment file for the prefix of this install, and writes the unit's paths for it.
#   prefix /usr       => <systemd's unit dir>/quarno.service, /etc/default/quarno
#   prefix DIR        => DIR/lib/systemd/system/quarno.service, DIR/etc/default/quarno
# DESTDIR, when set, goes in front of either, as for every installed file.
#
# Set by the install rule: quarno_unit_template, quarno_unit_output, quarno_default_file,
# quarno_distribution_unit_dir, quarno_bindir, quarno_sysconfdir.

# A directory of the install, absolute: GNUInstallDirs' relative ones lie below the prefix.
function(quarno_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quarno_unit_dir "${quarno_distribution_unit_dir}")
  set(quarno_etc_dir /etc)
else()
  set(quarno_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  quarno_install_path(quarno_etc_dir "${quarno_sysconfdir}")
endif()
quarno_install_path(quarno_bin_dir "${quarno_bindir}")

# The names that the unit's template uses.
set(QUARNO_INSTALL_BINARY "${quarno_bin_dir}/quarno")
set(QUARNO_DEFAULT_FILE "${quarno_etc_dir}/default/quarno")
configure_file("${quarno_unit_template}" "${quarno_unit_output}" @ONLY)

file(INSTALL DESTINATION "${quarno_unit_dir}" TYPE FILE FILES "${quarno_unit_output}")
# Root's alone: operators put the MQTT broker's password there.
file(INSTALL DESTINATION "${quarno_etc_dir}/default" TYPE FILE RENAME quarno FILES "${quarno_default_file}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
