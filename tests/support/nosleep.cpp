// Linked into the fuzz targets and the tests that feed the link's decoder thousands of answers:
// each answer ends in the pause the wire needs before the next command (10 to 20 ms), and with no
// wire those pauses only made the runs wait (minutes, in the tests) while asserting nothing about
// them. The wire timing has tests of its own, which keep the real pauses.
extern "C" void __wrap__Z11platSleepMsi(int ms) {
    (void)ms;
}
