# tests of zuq_proto
zuq_test(proto_test
    SOURCES proto/frame_test.cpp proto/pty_test.cpp
    LIBS zuq_proto)
