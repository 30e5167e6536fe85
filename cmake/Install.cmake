# Installation of the core libraries, their headers and the CMake package
# `pipidecay` (targets pipidecay::basic_funcs ... pipidecay::threebody_core,
# pipidecay::model_core, and the programs' driver code pipidecay::program_driver).
#
#   cmake --install <build> --prefix <prefix>                  everything
#   cmake --install <build> --prefix <prefix> --component dev  libraries, headers, package
#
# A user's project then reads
#   find_package(pipidecay REQUIRED)
#   target_link_libraries(app PRIVATE pipidecay::threebody_core)
# Targets that do not exist (yet) in this tree are left out.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PIPIDECAY_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pipidecay)
set(PIPIDECAY_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pipidecay)

# Adds target lib and every library target of this project that it links (transitively,
# PRIVATE links of static libraries included) to the list named by out: an exported
# target may only link targets of the same export set or imported ones.
function(_pipidecay_collect lib out)
  set(found ${${out}})
  if(NOT TARGET ${lib} OR lib IN_LIST found)
    return()
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(type ${lib} TYPE)
  if(imported OR NOT type MATCHES "^(STATIC|SHARED|MODULE|OBJECT|INTERFACE)_LIBRARY$")
    return()
  endif()
  list(APPEND found ${lib})
  get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
  if(links)
    foreach(item ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      _pipidecay_collect(${item} found)
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Installs at the former path old (under include/pipidecay) a header that includes the
# headers given after it, where what (named in its first line) now lives.
function(_pipidecay_former_path old what)
  set(text "// Kept path: ${what} moved to the headers below.\n#pragma once\n")
  foreach(header ${ARGN})
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  get_filename_component(old_dir ${old} DIRECTORY)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/former_headers/${old} CONTENT "${text}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/former_headers/${old}
          DESTINATION ${PIPIDECAY_INSTALL_INCLUDEDIR}/${old_dir}
          COMPONENT dev)
endfunction()

set(_pipidecay_libraries "")
foreach(lib basic_funcs text_io pipi_params pipi_amp twobody_core threebody_kernel threebody_core
            model_core program_driver)
  _pipidecay_collect(${lib} _pipidecay_libraries)
endforeach()

# Headers are included as "<folder>/<unit>.h" from the source root, or from
# include/pipidecay once installed.
foreach(lib ${_pipidecay_libraries})
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${lib} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${PIPIDECAY_INSTALL_INCLUDEDIR}>)
endforeach()

if(_pipidecay_libraries)
  install(TARGETS ${_pipidecay_libraries}
          EXPORT pipidecayTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

  # The public headers of the core, in their folders.
  foreach(dir numerics text pipi twobody threebody model)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
            DESTINATION ${PIPIDECAY_INSTALL_INCLUDEDIR}/${dir}
            COMPONENT dev
            FILES_MATCHING PATTERN "*.h")
  endforeach()
  # Of programs/, the headers of the driver code (program_driver) alone.
  set(_pipidecay_driver_headers programs/command_line.h programs/point_loop.h
                                programs/finish_output.h)
  if(TARGET program_driver)
    list(TRANSFORM _pipidecay_driver_headers PREPEND ${PROJECT_SOURCE_DIR}/
         OUTPUT_VARIABLE _pipidecay_driver_files)
    install(FILES ${_pipidecay_driver_files}
            DESTINATION ${PIPIDECAY_INSTALL_INCLUDEDIR}/programs
            COMPONENT dev)
  endif()

  # Headers that moved out of twobody/ keep their installed paths for code written
  # against them: there a header includes its successors. The text of the input files
  # (text/) comes with pipidecay::twobody_core; the driver code needs
  # pipidecay::program_driver.
  _pipidecay_former_path(twobody/number_text.h "the number text (pipidecay::text_io)"
                         text/number_text.h)
  _pipidecay_former_path(twobody/text_file.h "the input files' text (pipidecay::text_io)"
                         text/text_file.h)
  if(TARGET program_driver)
    _pipidecay_former_path(twobody/driver.h
                           "the programs' driver code (pipidecay::program_driver)"
                           ${_pipidecay_driver_headers})
  endif()

  install(EXPORT pipidecayTargets
          NAMESPACE pipidecay::
          FILE pipidecayTargets.cmake
          DESTINATION ${PIPIDECAY_INSTALL_CMAKEDIR}
          COMPONENT dev)

  # The config file looks for LAPACK and OpenMP only when the solver is exported.
  if(TARGET threebody_core)
    set(PIPIDECAY_EXPORTS_SOLVER TRUE)
  else()
    set(PIPIDECAY_EXPORTS_SOLVER FALSE)
  endif()
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/pipidecayConfig.cmake.in
    ${PROJECT_BINARY_DIR}/pipidecayConfig.cmake
    INSTALL_DESTINATION ${PIPIDECAY_INSTALL_CMAKEDIR})
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/pipidecayConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/pipidecayConfig.cmake
                ${PROJECT_BINARY_DIR}/pipidecayConfigVersion.cmake
          DESTINATION ${PIPIDECAY_INSTALL_CMAKEDIR}
          COMPONENT dev)
endif()

# The two programs and the companion tools.
foreach(prog duvex trivex pipi_table ghat_table dalitz_amps)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()
