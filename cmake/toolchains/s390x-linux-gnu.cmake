# Builds for s390x, big-endian, with Debian's cross compiler against its
# s390x packages unpacked into a directory of their own (PARTPEEK_SYSROOT;
# .ci/cross makes it): the archive here lacks their security updates, so
# they cannot be installed beside the build machine's. The tests run the
# programs under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
# Read again for each compiler check, where only the environment is kept.
if(NOT PARTPEEK_SYSROOT)
  set(PARTPEEK_SYSROOT $ENV{PARTPEEK_SYSROOT})
endif()
if(NOT PARTPEEK_SYSROOT OR NOT IS_DIRECTORY "${PARTPEEK_SYSROOT}/usr/lib/s390x-linux-gnu")
  message(FATAL_ERROR "PARTPEEK_SYSROOT must name the unpacked s390x packages")
endif()
set(ENV{PARTPEEK_SYSROOT} ${PARTPEEK_SYSROOT})
set(lib ${PARTPEEK_SYSROOT}/usr/lib/s390x-linux-gnu)
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${PARTPEEK_SYSROOT}/usr/include -isystem ${PARTPEEK_SYSROOT}/usr/include/s390x-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${lib} -Wl,-rpath-link,${lib}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${lib} -Wl,-rpath-link,${lib}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-L${lib} -Wl,-rpath-link,${lib}")
set(CMAKE_PREFIX_PATH ${PARTPEEK_SYSROOT}/usr)
set(ENV{PKG_CONFIG_LIBDIR} ${lib}/pkgconfig:${PARTPEEK_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PARTPEEK_SYSROOT})
# The libraries the tool loads when it runs are found in the same place.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static -L /usr/s390x-linux-gnu -E
    LD_LIBRARY_PATH=${lib})
