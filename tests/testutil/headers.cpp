// The translation unit that makes the test targets' precompiled header
// (devudize_test_headers, CMakeLists.txt); it has no code of its own.
