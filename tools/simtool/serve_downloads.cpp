// The run's files as downloads: read from the files the session writes as the
// run goes (serve_files.h), in pieces, on the server's thread; the board's
// thread only takes the snapshot (a flush) or, for report.html, a copy of what
// the page is drawn from.
#include <stdexcept>

#include "recorder.h"
#include "report.h"
#include "serve_server.h"

namespace simtool {

namespace {

// One call of a content provider reads at most this much, so a download of many megabytes has a
// single piece in memory at a time; the library calls again with the next offset.
constexpr std::size_t kPiece = std::size_t{64} << 10;

// Throwing turns the request into a 500 with this text, through the server's exception handler.
// The snapshot's error covers all four files, so a failed pins file also refuses serial.bin: a
// download is refused rather than cut short without a word.
[[noreturn]] void throw_unwritten(const RunFiles::Snapshot& s) {
    throw std::runtime_error("the run's files could not be written on: " + s.error);
}

}  // namespace

void Server::add_download_routes() {
    const auto attach = [](httplib::Response& res, const std::string& name) {
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    };
    const auto file = [this, attach](
                          const std::string& name, const char* type,
                          const std::function<FilePieces(RunFiles::Snapshot&)>& parts_of) {
        get("/files/" + name,
            [this, attach, name, type, parts_of](const httplib::Request&, httplib::Response& res) {
                // The snapshot has to be taken through session_.call, because the run appends to
                // the same files. Everything after this line works on handles and lengths that
                // belong to the snapshot alone.
                auto snapshot = session_.call([this] { return session_.files().snapshot(); });
                if (!snapshot.error.empty()) throw_unwritten(snapshot);
                // Shared ownership, because the library runs the provider after this handler has
                // returned. The segments stay open until the response drops its last copy of the
                // lambda.
                auto parts = std::make_shared<FilePieces>(parts_of(snapshot));
                attach(res, name);
                // The length is fixed by the snapshot, so it can be announced up front; bytes the
                // run appends during the transfer are not part of it.
                res.set_content_provider(
                    static_cast<std::size_t>(parts->size()), type,
                    [parts](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        // A piece may be shorter than asked, for example at the end of a segment,
                        // and the next call goes on from there. An empty one returns false, which
                        // aborts the transfer, since the announced length can no longer be met.
                        const std::string piece = parts->read(offset, std::min(length, kPiece));
                        return !piece.empty() && sink.write(piece.data(), piece.size());
                    });
            });
    };
    file("serial.bin", "application/octet-stream",
         [](RunFiles::Snapshot& s) { return whole_file(s.serial); });
    file("serial.log", "text/plain; charset=utf-8",
         [](RunFiles::Snapshot& s) { return whole_file(s.log); });
    // Captured by value, as the route outlives this function. It must match the header the run
    // writes into each segment byte for byte: trace_file skips that many bytes at the start of
    // every segment.
    const std::string header = trace_header(session_.runner().image());
    file("trace.csv", "text/csv",
         [header](RunFiles::Snapshot& s) { return trace_file(s.trace, header); });
    get("/files/pins.vcd", [this, attach](const httplib::Request&, httplib::Response& res) {
        auto snapshot = session_.call([this] { return session_.files().snapshot(); });
        if (!snapshot.error.empty()) throw_unwritten(snapshot);
        // The VCD text is made while it is sent, so its length is not known beforehand and the
        // response goes out chunked.
        auto pieces = std::make_shared<VcdPieces>(std::move(snapshot));
        attach(res, "pins.vcd");
        res.set_chunked_content_provider("text/plain",
                                         [pieces](std::size_t, httplib::DataSink& sink) {
                                             const std::string piece = pieces->next();
                                             // An empty piece marks the end of the VCD, not a
                                             // failure: done() closes the chunked body, and true
                                             // keeps the library from treating it as an aborted
                                             // transfer.
                                             if (piece.empty()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return sink.write(piece.data(), piece.size());
                                         });
    });
    get("/files/report.html", [this, attach](const httplib::Request&, httplib::Response& res) {
        // History is finished and copied within one call, so the record is of a single moment; the
        // slower drawing of the page then happens outside it.
        const RunRecord record = session_.call([this] {
            session_.history().finish();
            return record_of(session_.runner(), session_.history(), kReportPoints);
        });
        res.set_content(report_html(record, {{"serial.log", "serial log"},
                                             {"serial.bin", "raw serial bytes"},
                                             {"trace.csv", "trace of both bays"},
                                             {"pins.vcd", "pins (VCD)"}}),
                        "text/html; charset=utf-8");
        attach(res, "report.html");
    });
    // An image without a display gets no screen routes, so both handlers below can use the display
    // without a check and a request for them ends in the 404.
    if (!session_.runner().image().has_display()) return;
    get("/files/screen.png", [this, attach](const httplib::Request&, httplib::Response& res) {
        const auto png = session_.call([this] {
            return session_.runner().image().display->png(
                session_.runner().board(), session_.runner().scenario().screen_scale);
        });
        res.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
        attach(res, "screen.png");
    });
    get("/files/screen.txt", [this, attach](const httplib::Request&, httplib::Response& res) {
        res.set_content(session_.call([this] {
            return session_.runner().image().display->text(session_.runner().board());
        }),
                        "text/plain; charset=utf-8");
        attach(res, "screen.txt");
    });
}

}  // namespace simtool
