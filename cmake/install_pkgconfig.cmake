# Runs inside `cmake --install`: writes qxcore.pc for the prefix installed to and installs it.
# Expects QX_PC_TEMPLATE, QX_PC_STAGED, QX_PC_VERSION, QX_PC_LIBDIR and QX_PC_INCLUDEDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  string(TOUPPER ${kind} upper)
  if(IS_ABSOLUTE "${QX_PC_${upper}}")
    set(${kind} "${QX_PC_${upper}}")
  else()
    set(${kind} "\${prefix}/${QX_PC_${upper}}")
  endif()
endforeach()
configure_file("${QX_PC_TEMPLATE}" "${QX_PC_STAGED}" @ONLY)
string(REPLACE "\${prefix}" "${prefix}" pkgconfig_dir "${libdir}/pkgconfig")
file(INSTALL "${QX_PC_STAGED}" DESTINATION "${pkgconfig_dir}")
