# ape's dist.dna as the peer of bench_distances: times JC69 and K80 with pairwise
# deletion inside R (start-up excluded) on the benchmark alignment, and writes ape's
# matrices of a reference alignment, one value per line, for the agreement check.
# Usage: Rscript ape_distances.R BENCH_FASTA REFERENCE_FASTA OUT_DIR
suppressPackageStartupMessages(library(ape))
args <- commandArgs(trailingOnly = TRUE)
bench <- read.dna(args[1], format = "fasta")
for (model in c("JC69", "K80")) {
  seconds <- system.time(dist.dna(bench, model = model, pairwise.deletion = TRUE))[["elapsed"]]
  cat(sprintf("ape %s seconds %.6f\n", model, seconds))
}
reference <- read.dna(args[2], format = "fasta")
for (model in c("JC69", "K80")) {
  d <- as.matrix(dist.dna(reference, model = model, pairwise.deletion = TRUE))
  writeLines(sprintf("%.17g", as.vector(d)), file.path(args[3], paste0("ape_", tolower(model), ".csv")))
}
