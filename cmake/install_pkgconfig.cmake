# Runs inside `cmake --install`: writes qxcore.pc for the prefix installed to and installs it.
# Expects QX_PC_TEMPLATE, QX_PC_STAGED, QX_PC_VERSION, QX_PC_LIBDIR and QX_PC_INCLUDEDIR.
# pkg-config splits its output at spaces a path in the file does not escape.
string(REPLACE " " "\\ " prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  string(TOUPPER ${kind} upper)
  if(IS_ABSOLUTE "${QX_PC_${upper}}")
    string(REPLACE " " "\\ " ${kind} "${QX_PC_${upper}}")
  else()
    set(${kind} "\${prefix}/${QX_PC_${upper}}")
  endif()
endforeach()
configure_file("${QX_PC_TEMPLATE}" "${QX_PC_STAGED}" @ONLY)
if(IS_ABSOLUTE "${QX_PC_LIBDIR}")
  set(pkgconfig_dir "${QX_PC_LIBDIR}/pkgconfig")
else()
  set(pkgconfig_dir "${CMAKE_INSTALL_PREFIX}/${QX_PC_LIBDIR}/pkgconfig")
endif()
file(INSTALL "${QX_PC_STAGED}" DESTINATION "${pkgconfig_dir}")
