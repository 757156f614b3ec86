// The cell model against the typical published NiMH charge curves it was fitted
// to (sim/cell_fits.h): writes fit.csv (the model every 1 % of input, the
// published points) and fit.gp into a folder, for gnuplot to draw fit.png.
//
//   cellkeeper-cell-plot docs/cell-model && (cd docs/cell-model && gnuplot fit.gp)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cell.h"
#include "cell_fits.h"

// Runs the cell of each published charge curve through the model, writes model and published
// points to one data file, then writes the gnuplot script that draws both. The two outputs are
// tied by position alone: a curve gives two blocks, model first, and the script picks blocks by
// number, so the curves must come in the order AA 0.1C, AA 1C, AAA 0.1C, AAA 1C. The folder must
// exist already, as opening a stream does not create it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::ofstream csv(dir / "fit.csv");
    csv << "# curve index: 0 AA 0.1C, 1 AA 1C, 2 AAA 0.1C, 3 AAA 1C; two blocks per curve\n";
    for (const auto& c : sim::published_curves()) {
        sim::Cell cell(c.cell);
        std::vector<double> inputs;
        // Whole percents up to the last published input, whose fraction is cut off: a curve ending
        // at 150.5 would be modelled up to 150.
        for (int p = 1; p <= static_cast<int>(c.inputs.back()); ++p) inputs.push_back(p);
        const auto model =
            sim::charge_curve(cell, c.rate * c.cell.capacity_mAh, inputs, sim::kFitAmbient);
        csv << "# " << c.name << " model: input_pct volts celsius\n";
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "%.0f %.4f %.2f\n", inputs[i], model[i].volts,
                          model[i].celsius);
            csv << line;
        }
        // Two blank lines end a block for gnuplot's "index", here and after the published points;
        // with one fewer, the blocks would merge and later numbers shift.
        csv << "\n\n# " << c.name << " published: input_pct volts celsius\n";
        for (std::size_t i = 0; i < c.inputs.size(); ++i)
            csv << c.inputs[i] << " " << c.volts[i] << " " << c.celsius[i] << "\n";
        csv << "\n\n";
    }
    std::ofstream gp(dir / "fit.gp");
    gp << "# The cell model (lines) against typical published curves (points): gnuplot fit.gp\n"
          "set terminal pngcairo size 1100,760 font ',10'\nset output 'fit.png'\n"
          "set multiplot layout 2,2\nset grid\nset key left top\n"
          "set xlabel 'charge put in, % of capacity'\n";
    const char* names[] = {"AA 2000 mAh", "AAA 800 mAh"};
    for (int type = 0; type < 2; ++type) {
        for (int what = 0; what < 2; ++what) {
            const int col = what == 0 ? 2 : 3;
            gp << "set title '" << names[type] << (what == 0 ? ": voltage" : ": temperature")
               << " at 0.1C and 1C, 20 C air'\nset ylabel '"
               << (what == 0 ? "terminal voltage, V" : "cell temperature, C") << "'\n";
            // For AAA, type is 1, so a is 4 and b is 6: blocks 4 and 5 hold 0.1C, 6 and 7 hold 1C.
            const int a = 4 * type, b = 4 * type + 2;  // blocks: model, published per curve
            gp << "plot 'fit.csv' index " << a << " using 1:" << col
               << " with lines lw 2 lc rgb '#1f77b4' title 'model 0.1C', "
               << "'fit.csv' index " << a + 1 << " using 1:" << col
               << " with points pt 7 lc rgb '#1f77b4' title 'published 0.1C', "
               << "'fit.csv' index " << b << " using 1:" << col
               << " with lines lw 2 lc rgb '#d62728' title 'model 1C', "
               << "'fit.csv' index " << b + 1 << " using 1:" << col
               << " with points pt 7 lc rgb '#d62728' title 'published 1C'\n";
        }
    }
    gp << "unset multiplot\n";
    return csv && gp ? 0 : 1;
}
