# tests of zuq_ptyd
