# tests of zuq_ptyd
zuq_test(zuq_ptyd_backlog_test SOURCES backlog_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_error_test SOURCES error_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_connection_test SOURCES connection_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_writer_test SOURCES writer_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_session_test SOURCES session_test.cpp LIBS zuq_ptyd)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zuq_test(zuq_ptyd_open_test SOURCES open_test.cpp LIBS zuq_ptyd OpenSSL::Crypto)
zuq_test(zuq_ptyd_serve_test SOURCES serve_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_attach_test SOURCES attach_test.cpp LIBS zuq_ptyd)
add_dependencies(zuq_ptyd_attach_test zuq_sys_pty_probe)
target_compile_definitions(zuq_ptyd_attach_test PRIVATE
    ZUQ_PTY_PROBE="$<TARGET_FILE:zuq_sys_pty_probe>")
# The zuq-ptyd program run as a separate process.
zuq_test(zuq_ptyd_daemon_test SOURCES daemon_test.cpp)
add_dependencies(zuq_ptyd_daemon_test zuq-ptyd zuq_sys_pty_probe)
target_compile_definitions(zuq_ptyd_daemon_test PRIVATE ZUQ_PTYD_BINARY="$<TARGET_FILE:zuq-ptyd>"
    ZUQ_PTY_PROBE="$<TARGET_FILE:zuq_sys_pty_probe>")
zuq_test(zuq_ptyd_soak_test SOURCES soak_test.cpp)
add_dependencies(zuq_ptyd_soak_test zuq-ptyd)
target_compile_definitions(zuq_ptyd_soak_test PRIVATE ZUQ_PTYD_BINARY="$<TARGET_FILE:zuq-ptyd>")
