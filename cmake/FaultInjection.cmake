# A second build of the tool, codex-qelvix-config-faults: the same library,
# with tests/fault/fault_injection.cpp linked in, which installs its wrapper
# over the file layer's table of calls before main runs. Only the tests run
# it; the shipped codex-qelvix-config has none of it.
option(CODEX_FAULT_INJECTION "Build codex-qelvix-config-faults for the fault and crash tests" ${CODEX_BUILD_TESTS})

if(CODEX_FAULT_INJECTION)
  add_executable(codex-qelvix-config-faults cmd/codex-qelvix-config/main.cpp tests/fault/fault_injection.cpp)
  target_link_libraries(codex-qelvix-config-faults PRIVATE codex_core codex_warnings)

  if(TARGET codex_test_support)
    target_compile_definitions(codex_test_support PRIVATE CODEX_FAULTS_BINARY="$<TARGET_FILE:codex-qelvix-config-faults>")
    add_dependencies(codex_test_support codex-qelvix-config-faults)
  endif()
endif()
