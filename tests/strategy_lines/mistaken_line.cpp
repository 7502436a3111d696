// A log line with a real mistake (a text where a number is asked for): every
// build must warn about it.
#include "client/decision_policy.h"

void logAMistake(const char* opponent) { qk::logLine("opponent %d", opponent); }
