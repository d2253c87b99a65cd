// The program's banner, drawn at the top of the status screen and written
// at the head of the settings dump in the test log.
#pragma once

inline constexpr const char* RAMSWEEP_BANNER = "RAMSWEEP Ver 4.1.0 5/20/2015";
