// Registers the upper-level links' routines with the core (core/Link_services.h).
// The program block calls it before start-up; so does every test program that
// runs the core together with the links.
#pragma once

void Register_upper_links();
