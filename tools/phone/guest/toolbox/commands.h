// The commands of phone-toolbox, each called with its own argument vector
// (argv[0] is the command's name as it was called). Each returns the exit
// status and writes what Android 6's command of that name writes.
#pragma once

int getprop(int argc, char** argv);
int setprop(int argc, char** argv);
int start(int argc, char** argv);
int stop(int argc, char** argv);
int getenforce(int argc, char** argv);
int setenforce(int argc, char** argv);
int getevent(int argc, char** argv);
int sendevent(int argc, char** argv);
