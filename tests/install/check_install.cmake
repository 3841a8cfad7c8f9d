# Installs the built core into a fresh prefix and checks it as a host sees it: the files
# installed, the soname, the exports, two host programs of their own built against the
# prefix, one with find_package and one with pkg-config, each run without an agent home, and
# the installed qxproxy program, which finds the library of its prefix.
#
# Inputs (-D): BUILD_DIR, WORK_DIR, HOST_SOURCE, CHECK_EXPORTS, VERSION, SOVERSION, LIBDIR,
# BINDIR, INCLUDEDIR, GENERATOR, MAKE_PROGRAM, C_COMPILER, PKG_CONFIG, READELF, SANITIZE.

# run(<what> [OUTPUT <var>] COMMAND <command...>): fails the check with the output on error.
function(run what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  if(arg_OUTPUT)
    string(STRIP "${out}" out)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(libdir ${prefix}/${LIBDIR})
set(library ${libdir}/libqxcore.so.${VERSION})
set(missing_home ${WORK_DIR}/no-agent-home)
file(REMOVE_RECURSE ${WORK_DIR})

run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Exactly the package: nothing missing, and no tests, benchmarks, examples or collector.
set(package_dir ${LIBDIR}/cmake/qxcore)
set(expected ${BINDIR}/qxproxy ${INCLUDEDIR}/qxcore.h ${LIBDIR}/libqxcore.so ${LIBDIR}/libqxcore.so.${SOVERSION}
             ${LIBDIR}/libqxcore.so.${VERSION} ${LIBDIR}/pkgconfig/qxcore.pc
             ${package_dir}/qxcoreConfig.cmake ${package_dir}/qxcoreConfigVersion.cmake
             ${package_dir}/qxcoreTargets.cmake)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
set(unexpected ${installed})
list(REMOVE_ITEM unexpected ${expected})
list(FILTER unexpected EXCLUDE REGEX "^${package_dir}/qxcoreTargets-[a-z]+\\.cmake$")
set(absent ${expected})
list(REMOVE_ITEM absent ${installed})
if(unexpected OR absent)
  message(FATAL_ERROR "installed files differ from the package\n  not expected: ${unexpected}\n  missing: ${absent}")
endif()

run("readelf -d" OUTPUT dynamic COMMAND ${READELF} -d ${library})
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libqxcore\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "soname of ${library} is not libqxcore.so.${SOVERSION}:\n${dynamic}")
endif()
run("export check" COMMAND ${CMAKE_COMMAND} -DLIB=${library} -DHEADER=${prefix}/${INCLUDEDIR}/qxcore.h
                           -P ${CHECK_EXPORTS})

# A sanitized core needs its host linked with the same sanitizer runtime.
set(host_flags "")
if(SANITIZE)
  set(host_flags -fsanitize=${SANITIZE})
endif()

# run_host(<what> <program>): the host runs without an agent home and says so.
function(run_host what program)
  set(ENV{QXHOME} ${missing_home})
  run("${what}" OUTPUT said COMMAND ${program})
  if(NOT said STREQUAL "qx_init2 returned without starting")
    message(FATAL_ERROR "${what} said: ${said}")
  endif()
  if(EXISTS ${missing_home})
    message(FATAL_ERROR "${what}: qx_init2 created the missing agent home ${missing_home}")
  endif()
endfunction()

# The proxy program loads the installed library through its run path: without an agent home
# it says so and ends with status 2 (a library it cannot find ends it before it speaks).
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{QXHOME})
execute_process(COMMAND ${prefix}/${BINDIR}/qxproxy RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "qxproxy: QXHOME names no agent home directory")
  message(FATAL_ERROR "the installed qxproxy ended with ${rc}:\n${out}${err}")
endif()
run("readelf -d qxproxy" OUTPUT proxy_dynamic COMMAND ${READELF} -d ${prefix}/${BINDIR}/qxproxy)
string(FIND "${proxy_dynamic}" "Library runpath: [$ORIGIN/../${LIBDIR}]" runpath_at)
if(runpath_at LESS 0)
  message(FATAL_ERROR "the installed qxproxy does not look for the library in its prefix:\n${proxy_dynamic}")
endif()

set(cmake_host ${WORK_DIR}/cmake-host)
run("configuring the find_package host"
    COMMAND ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${cmake_host} -G ${GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
            "-DCMAKE_C_FLAGS=${host_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${host_flags}"
            -DCMAKE_PREFIX_PATH=${prefix} -DQX_EXPECTED_VERSION=${VERSION})
run("building the find_package host" COMMAND ${CMAKE_COMMAND} --build ${cmake_host})
run_host("the find_package host" ${cmake_host}/install_host)

set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run("pkg-config --modversion" OUTPUT pc_version COMMAND ${PKG_CONFIG} --modversion qxcore)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports qxcore ${pc_version}, expected ${VERSION}")
endif()
run("pkg-config --cflags --libs" OUTPUT pc_flags COMMAND ${PKG_CONFIG} --cflags --libs qxcore)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(pc_host ${WORK_DIR}/pkgconfig-host)
run("building the pkg-config host"
    COMMAND ${C_COMPILER} ${host_flags} ${HOST_SOURCE}/host.c ${pc_flags} -o ${pc_host})
# Built without a run path: the loader finds the core through its search path.
set(ENV{LD_LIBRARY_PATH} ${libdir})
run_host("the pkg-config host" ${pc_host})

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "qxcore ${VERSION} installs and serves hosts through find_package and pkg-config")
