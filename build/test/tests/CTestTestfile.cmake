# CMake generated Testfile for 
# Source directory: /work/wt/services/tests
# Build directory: /work/wt/services/build/test/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
