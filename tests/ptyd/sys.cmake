# tests of zuq_sys
add_executable(zuq_sys_pty_probe pty_probe.cpp)
zuq_test(zuq_sys_pty_test SOURCES pty_test.cpp LIBS zuq_sys)
add_dependencies(zuq_sys_pty_test zuq_sys_pty_probe)
target_compile_definitions(zuq_sys_pty_test PRIVATE
    ZUQ_PTY_PROBE="$<TARGET_FILE:zuq_sys_pty_probe>")
zuq_test(zuq_sys_paths_test SOURCES paths_test.cpp LIBS zuq_sys)
zuq_test(zuq_sys_unix_test SOURCES unix_test.cpp LIBS zuq_sys)
