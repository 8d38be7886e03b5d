# CMake generated Testfile for 
# Source directory: /work/wt/services/platform/config
# Build directory: /work/wt/services/build/test/platform/config
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
