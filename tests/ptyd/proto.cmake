# tests of zuq_proto
