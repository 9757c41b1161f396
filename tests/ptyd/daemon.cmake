# tests of zuq_ptyd
zuq_test(zuq_ptyd_utf8_test SOURCES utf8_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_backlog_test SOURCES backlog_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_error_test SOURCES error_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_connection_test SOURCES connection_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_writer_test SOURCES writer_test.cpp LIBS zuq_ptyd)
zuq_test(zuq_ptyd_session_test SOURCES session_test.cpp LIBS zuq_ptyd)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
zuq_test(zuq_ptyd_open_test SOURCES open_test.cpp LIBS zuq_ptyd OpenSSL::Crypto)
