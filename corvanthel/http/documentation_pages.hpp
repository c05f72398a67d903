// The documentation pages of the API description, inside the HTTP layer:
// Swagger UI under the description's docs path and ReDoc under its redoc
// path, each page and script served from our own origin (the copies of the
// viewers in the directories the application gives, our own start script, no
// inline script, no outside origin, no outside validator). A page whose
// viewer is not installed still answers 200 with the application's notice
// and a link to the description.
#pragma once

#include "corvanthel/http/application.hpp"

namespace corvanthel::http {

// Declares the pages, their scripts and the viewers' mounts on `application`.
void add_documentation_pages(Application& application, const ApiDescription& description);

}  // namespace corvanthel::http
