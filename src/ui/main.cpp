// Entry point of the desktop tool: the toolkit creates the application
// object, runs OnInit, the event loop and OnExit.
#include "quorbelflashconfigApp.h"

wxIMPLEMENT_APP(quorbelflashconfigDlgApp);
