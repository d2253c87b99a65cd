// The object test_pch compiles to make the test framework's precompiled header.
