# A second build of the tool, codex-qelvix-config-faults, with the fault
# injection of internal/codex/fault_injection.cpp compiled into its file
# layer. Only the tests run it; the shipped codex-qelvix-config has none of it.
option(CODEX_FAULT_INJECTION "Build codex-qelvix-config-faults for the fault and crash tests" ${CODEX_BUILD_TESTS})

if(CODEX_FAULT_INJECTION)
  get_target_property(CODEX_CORE_SOURCES codex_core SOURCES)
  add_library(codex_core_faults STATIC ${CODEX_CORE_SOURCES} internal/codex/fault_injection.cpp)
  target_include_directories(codex_core_faults PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
  get_target_property(CODEX_CORE_LIBRARIES codex_core LINK_LIBRARIES)
  target_link_libraries(codex_core_faults PUBLIC ${CODEX_CORE_LIBRARIES})
  target_link_libraries(codex_core_faults PRIVATE codex_warnings)
  target_compile_definitions(codex_core_faults PRIVATE CODEX_FAULT_INJECTION)

  add_executable(codex-qelvix-config-faults cmd/codex-qelvix-config/main.cpp)
  target_link_libraries(codex-qelvix-config-faults PRIVATE codex_core_faults codex_warnings)

  if(TARGET codex_test_support)
    target_compile_definitions(codex_test_support PRIVATE CODEX_FAULTS_BINARY="$<TARGET_FILE:codex-qelvix-config-faults>")
    add_dependencies(codex_test_support codex-qelvix-config-faults)
  endif()
endif()
