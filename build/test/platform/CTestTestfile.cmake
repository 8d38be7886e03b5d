# CMake generated Testfile for 
# Source directory: /work/wt/services/platform
# Build directory: /work/wt/services/build/test/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("config")
