# The seccomp filter, made with libseccomp on the build machine for the
# architecture being built for: sandbox_filter_gen is a tool of the build
# machine's, built with its own compiler in a cross build.

# libseccomp's name for the target architecture.
set(processor ${CMAKE_SYSTEM_PROCESSOR})
if(processor MATCHES "^(x86_64|amd64|AMD64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(processor i686)
endif()
if(processor MATCHES "^(x86_64|amd64|AMD64)$")
  set(seccomp_arch x86_64)
elseif(processor MATCHES "^i[3-6]86$")
  set(seccomp_arch x86)
elseif(processor MATCHES "^(aarch64|arm64)$")
  set(seccomp_arch aarch64)
elseif(processor MATCHES "^arm")
  set(seccomp_arch arm)
elseif(processor MATCHES "^(ppc64le|powerpc64le)$")
  set(seccomp_arch ppc64le)
elseif(processor MATCHES "^s390x$")
  set(seccomp_arch s390x)
elseif(processor MATCHES "^riscv64$")
  set(seccomp_arch riscv64)
elseif(processor MATCHES "^mips64" AND CMAKE_CXX_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
  set(seccomp_arch mipsel64)
else()
  message(FATAL_ERROR "No seccomp filter is made for ${CMAKE_SYSTEM_PROCESSOR}: "
                      "-DPARTPEEK_SANDBOX=OFF builds the tool without its sandbox")
endif()

if(CMAKE_CROSSCOMPILING)
  set(PARTPEEK_HOST_CXX c++ CACHE STRING "The build machine's C++ compiler, for its tools")
  set(generator ${CMAKE_BINARY_DIR}/sandbox_filter_gen)
  set(werror "")
  if(PARTPEEK_WERROR)
    set(werror -Werror)
  endif()
  add_custom_command(OUTPUT ${generator}
    COMMAND ${PARTPEEK_HOST_CXX} -std=c++20 -O1 -Wall -Wextra ${werror}
            -I${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/sandbox_filter_gen.cpp
            -o ${generator} -lseccomp
    DEPENDS src/sandbox_filter_gen.cpp src/sandbox_rules.hpp VERBATIM
    COMMENT "Building the filter's generator for the build machine")
else()
  add_executable(sandbox_filter_gen src/sandbox_filter_gen.cpp)
  target_include_directories(sandbox_filter_gen PRIVATE src ${lib_libseccomp_INCLUDE_DIRS})
  target_link_libraries(sandbox_filter_gen PRIVATE partpeek_warnings
                                                   ${lib_libseccomp_LINK_LIBRARIES})
  set(generator sandbox_filter_gen)
endif()
add_custom_command(OUTPUT sandbox_filter.h
  COMMAND ${generator} ${seccomp_arch} > sandbox_filter.h.new
  COMMAND ${CMAKE_COMMAND} -E rename sandbox_filter.h.new sandbox_filter.h
  DEPENDS ${generator} VERBATIM)
add_custom_target(partpeek_sandbox_filter DEPENDS sandbox_filter.h)
