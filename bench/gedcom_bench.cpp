// Reading speed and memory of the GEDCOM line layer on a file of the import's
// cap (50 MiB), and the cost of the value parsers per value.
//
// Goals: decode + parse at 100 MB/s or more on one thread, and a peak memory
// under four times the file size. The peak is measured in a fresh process
// (this program started again with --measure-peak FILE), so that nothing of
// the benchmark itself counts; it is reported as the counter peak_per_byte.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "corvanthel/importers/gedcom.hpp"

namespace gedcom = corvanthel::importers::gedcom;

namespace {

// Generates one synthetic text shared by the decoding and serializing benchmarks, and times the
// date and name parsers on a few fixed strings. file_content() builds the text on first use and
// keeps it for the life of the process. The decoding benchmark also writes it to a temporary file,
// starts this executable again on that file and reads one number back from its output. main()
// therefore has two roles, and must set self_path before the benchmarks run.
constexpr std::size_t FILE_BYTES = 50u * 1024u * 1024u;

// A file shaped like the exports of common programs: individuals with names,
// sex, dated and placed events, family links, sources and now and then a long
// note with CONT and CONC lines; families with partners and children.
std::string synthetic_gedcom(std::size_t target_bytes) {
  // The fixed seed gives the same draws in every run, so timings of successive runs compare like
  // with like.
  std::mt19937 random(1850);
  auto pick = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
  const char* given[] = {"Jean", "Marie", "Pierre", "Louise", "Jacques", "Anne", "François",
                         "Élise", "Joseph", "Marguerite", "Louis Auguste", "Jeanne Françoise"};
  const char* surnames[] = {"Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard",
                            "Petit", "Durand", "Leroy", "Moreau", "de La Tour", "Lefèvre"};
  // The bounds given to pick() below repeat the lengths of these arrays by hand (12 names, 7
  // places, 12 months): shortening an array without its bound reads past the end.
  const char* places[] = {"Nantes, Loire-Atlantique, France", "Paris", "Lyon, Rhône",
                          "Saint-Étienne, Loire, Pays de la Loire, France", "Brest",
                          "Quimper, Finistère, Bretagne, France", "Rennes, , France"};
  const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  auto a_date = [&] {
    std::string date;
    switch (pick(6)) {
      case 0: date = "ABT "; break;
      case 1: date = "BEF "; break;
      default: break;
    }
    // Two dates in three get a day and month. Days stop at 28, so that each one exists in
    // whichever month is drawn.
    if (pick(3)) date += std::to_string(1 + pick(28)) + " " + months[pick(12)] + " ";
    date += std::to_string(1600 + pick(400));
    return date;
  };
  std::string text = "0 HEAD\n1 SOUR BENCH\n2 VERS 1.0\n1 GEDC\n2 VERS 5.5.1\n2 FORM LINEAGE-LINKED\n1 CHAR UTF-8\n";
  std::size_t person = 0;
  // The size is tested only between persons, so the text ends slightly above target_bytes, with
  // its last record whole.
  while (text.size() < target_bytes) {
    ++person;
    const std::string id = std::to_string(person);
    text += "0 @I" + id + "@ INDI\n";
    text += std::string("1 NAME ") + given[pick(12)] + " /" + surnames[pick(12)] + "/\n";
    text += std::string("2 GIVN ") + given[pick(12)] + "\n";
    text += std::string("2 SURN ") + surnames[pick(12)] + "\n";
    text += pick(2) ? "1 SEX M\n" : "1 SEX F\n";
    text += "1 BIRT\n2 DATE " + a_date() + "\n2 PLAC " + places[pick(7)] + "\n";
    if (pick(3) == 0) text += "2 SOUR Registre paroissial\n";
    if (pick(2)) text += "1 DEAT\n2 DATE " + a_date() + "\n2 PLAC " + places[pick(7)] + "\n";
    if (pick(4) == 0) text += "1 OCCU cultivateur\n";
    text += "1 FAMC @F" + std::to_string(person / 3 + 1) + "@\n";
    if (pick(2)) text += "1 FAMS @F" + std::to_string(person / 2 + 1) + "@\n";
    if (pick(10) == 0) {
      text += "1 NOTE Un long texte sur la vie de cette personne, ses métiers et ses voyages,\n";
      // The second space after CONC belongs to the value: CONC joins without a separator, so it
      // keeps "voyages," and "écrit" apart.
      text += "2 CONC  écrit en plusieurs lignes par le programme qui a fait l'export.\n";
      text += "2 CONT Une seconde ligne, plus courte.\n";
    }
    text += "1 CHAN\n2 DATE 12 MAR 2020\n3 TIME 10:20:30\n";
    // Every third person closes a family: person 3 writes F1 with I1 and I2 as partners and I3 as
    // child. The first multiple being 3, person - 2 never falls below 1.
    if (person % 3 == 0) {
      const std::string family = std::to_string(person / 3);
      text += "0 @F" + family + "@ FAM\n1 HUSB @I" + std::to_string(person - 2) + "@\n1 WIFE @I" +
              std::to_string(person - 1) + "@\n1 CHIL @I" + id + "@\n1 MARR\n2 DATE " + a_date() +
              "\n";
    }
  }
  text += "0 TRLR\n";
  return text;
}

const std::string& file_content() {
  static const std::string content = synthetic_gedcom(FILE_BYTES);
  return content;
}

long peak_kilobytes_of_reading(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The length is not known ahead, so the string grows while reading, and its reallocations count
  // in the peak too.
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  gedcom::DecodedGedcom decoded = gedcom::decode_gedcom(std::move(content));
  const std::vector<gedcom::GedcomNode> records = gedcom::parse_gedcom(decoded.text);
  benchmark::DoNotOptimize(records.data());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // A high-water mark, in kilobytes on Linux: memory already released before this call still
  // counts.
  return usage.ru_maxrss;
}

std::string self_path;

void BM_DecodeAndParse(benchmark::State& state) {
  const std::string& content = file_content();
  for (auto _ : state) {
    // The view leaves the shared content intact for the next iteration, where the peak measurement
    // moves its own copy in.
    gedcom::DecodedGedcom decoded = gedcom::decode_gedcom(std::string_view(content));
    std::vector<gedcom::GedcomNode> records = gedcom::parse_gedcom(decoded.text);
    benchmark::DoNotOptimize(records.data());
    state.PauseTiming();  // releasing the tree is the caller's business
    records = {};
    decoded = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));

  // Peak memory, in a fresh process reading the same file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("gedcom_bench_" + std::to_string(getpid()) + ".ged");
  {
    // The inner scope closes the stream, so the whole file is flushed before the other process
    // opens it.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  std::string command = self_path + " --measure-peak " + path.string();
  FILE* pipe = popen(command.c_str(), "r");
  long kilobytes = 0;
  if (pipe != nullptr) {
    // If the process cannot be started or prints no number, kilobytes stays 0 and peak_per_byte
    // shows 0, meaning no measurement.
    if (std::fscanf(pipe, "%ld", &kilobytes) != 1) kilobytes = 0;
    pclose(pipe);
  }
  // Removed only after pclose() has waited for the reader to end. Setting GEDCOM_BENCH_KEEP to any
  // value keeps the file.
  if (!std::getenv("GEDCOM_BENCH_KEEP")) std::filesystem::remove(path);
  state.counters["file_mib"] = static_cast<double>(content.size()) / (1024.0 * 1024.0);
  // For exactly 50 MiB, 153600 kB gives 3.0, and the goal's limit of 4 is reached at 204800 kB.
  state.counters["peak_per_byte"] =
      static_cast<double>(kilobytes) * 1024.0 / static_cast<double>(content.size());
}
// With a fixed count the library does not call the function repeatedly to find one, which would
// write the file and start the process each time.
BENCHMARK(BM_DecodeAndParse)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_Serialize(benchmark::State& state) {
  // The decoded text is a temporary that ends with this statement, so the nodes must not point
  // into it.
  const std::vector<gedcom::GedcomNode> records =
      gedcom::parse_gedcom(gedcom::decode_gedcom(std::string_view(file_content())).text);
  for (auto _ : state) {
    std::vector<std::string> lines = gedcom::serialize_nodes(records);
    benchmark::DoNotOptimize(lines.data());
  }
  // Throughput is counted in bytes of the GEDCOM input, not of the lines produced. Freeing those
  // lines is timed here.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_content().size()));
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ParseDate(benchmark::State& state) {
  const std::vector<std::string> values = {"12 MAR 1850", "ABT 1850", "BET 1850 AND 1855",
                                           "INT 1850 (1850 ou 1851)", "31 APR 1850",
                                           "FROM 1914 TO 1918", "@#DJULIAN@ 12 MAR 1700"};
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the seven forms, so the result is an average over them, not the cost of one
    // form.
    benchmark::DoNotOptimize(gedcom::parse_date(values[i++ % values.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDate);

void BM_ParseName(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gedcom::parse_name("Louis  Marie /de La Tour/ fils"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseName);

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything else, so the measuring process neither generates the text nor starts
  // the benchmark library. Its only output is the number fscanf() expects.
  if (argc == 3 && std::strcmp(argv[1], "--measure-peak") == 0) {
    std::printf("%ld\n", peak_kilobytes_of_reading(argv[2]));
    return 0;
  }
  // The link must be resolved here: inside the shell started by popen(), /proc/self/exe would name
  // the shell.
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
