// The driver's main, as driver_entry.cpp names it.
#pragma once

int DenloMain(int argc, char** argv);
