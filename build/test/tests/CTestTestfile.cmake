# CMake generated Testfile for 
# Source directory: /work/wt/module/tests
# Build directory: /work/wt/module/build/test/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
