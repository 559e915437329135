// The state file: the volume step in lower-case hex, no prefix, no line end.
#pragma once

// Reads the stored step; 31 when the file cannot be opened ("Cannot retrive
// Volume") or holds a number above 63; 0 when it holds no number.
int retriveVol();

// Stores data, replacing the file atomically (temporary file in the same
// directory, flushed, renamed over the old one). "Cannot save Volume" when
// it cannot be written; the old file is then left as it was.
void saveVol(int data);
