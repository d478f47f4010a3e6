// The driver's main once more, under another name, so that a test can run
// the whole command in-process (in a fork of the test) with the layer's test
// settings, such as a failing allocation, in force.
#define main DenloMain
#include "main.cpp"
