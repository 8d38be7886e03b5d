# CMake generated Testfile for 
# Source directory: /work/wt/framework
# Build directory: /work/wt/framework/build/test
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("platform")
subdirs("tests")
subdirs("bench")
