# tests of zuq_sys
zuq_test(zuq_sys_pty_test SOURCES pty_test.cpp LIBS zuq_sys)
