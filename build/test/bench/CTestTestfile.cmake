# CMake generated Testfile for 
# Source directory: /work/wt/services/bench
# Build directory: /work/wt/services/build/test/bench
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
