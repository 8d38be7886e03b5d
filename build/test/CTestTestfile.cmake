# CMake generated Testfile for 
# Source directory: /work/wt/services
# Build directory: /work/wt/services/build/test
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("platform")
subdirs("tests")
subdirs("bench")
