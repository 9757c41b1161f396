# tests of zuq_sys
