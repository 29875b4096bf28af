#pragma once
#include "archive/archive_format.hpp"
#include "jobs/extraction_job.hpp"
#include "http/context.hpp"
#include "http/router.hpp"

namespace cratelens {

// The service's settings that the API's requests apply.
struct ApiSettings {
    ListingLimits listing;  // the cap on entries per listed archive
    ExtractionLimits jobs;  // the caps of extraction jobs
};

// The "/api" group: open, list, extract, zip and the error lookup.
void SetupAPIRoutes(http::Router& engine, const ApiSettings& settings = {});

void handleOpen(http::Context& c);
void handleList(http::Context& c);
void handleList(http::Context& c, const ApiSettings& settings);
void handleExtract(http::Context& c);
void handleThumb(http::Context& c);
// GET /api/picture?archive=A&file=E: a picture entry whole as a JPEG (HEIC, TIFF).
void handlePicture(http::Context& c);
// GET /api/zip?archive=A&path=P: folder P (empty: the whole archive) as one ZIP.
void handleZipFolder(http::Context& c);
// POST /api/zip, {"archive":A,"paths":[...]} (or the same as a form): those
// entries and folders as one ZIP, named relative to their common parent folder.
void handleZipSelection(http::Context& c);
// POST /api/jobs, GET and DELETE /api/jobs/:id: extraction jobs.
void handleStartJob(http::Context& c, const ExtractionLimits& limits);
void handleJobStatus(http::Context& c);
void handleCancelJob(http::Context& c);

}  // namespace cratelens
