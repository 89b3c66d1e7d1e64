# The maximum-clade-credibility tree of an outbreak fit, annotated with each
# node's most probable host and its share, written as annotated NEXUS and
# drawn by FigTree (whose settings block colours the branches by host),
# beside the package's own phylogeny figure of the same fit. Run from the
# package directory with the package installed:
#   taskset -c 2 Rscript bench/figtree_hosts.R
# Writes bench/results/figures/outbreak20_mcc_hosts.{tre,png} (FigTree) and
# outbreak20_phylogeny.png, and prints the host annotations.
suppressPackageStartupMessages(library(tarnvole))
out <- "bench/results/figures"
dir.create(out, showWarnings = FALSE, recursive = TRUE)
sim <- simulate_outbreak(20, samples = rep(c(1, 2, 1, 3), 5), sites = 3000,
                         mu = 2.5 / (0.75 * 3000 * 10), slope = 1, R = 1, seed = 20)
d <- sim$data
fit <- infer_outbreak(d$sequences, d$times, d$hosts, generation = c(shape = 4, mean = 10),
                      sampling = c(shape = 3, mean = 6), iterations = 600, burnin = 300,
                      thin = 2, seed = 1, progress = FALSE)
cat(sprintf("%d hosts, %d samples, %d kept samples, %.1f s\n", length(fit$hosts),
            nrow(fit$samples), ncol(fit$infectors), fit$seconds))
mcc <- mcc_tree(fit)
a <- mcc$annotations
n <- length(mcc$tip.label)
internal <- a[(n + 1L):nrow(a), c("node", "posterior", "height", "host", "host_posterior")]
print(internal, row.names = FALSE, digits = 3)
cat(sprintf("internal nodes whose most probable host has share below 0.9: %d of %d\n",
            sum(internal$host_posterior < 0.9), nrow(internal)))
tre <- file.path(out, "outbreak20_mcc_hosts.tre")
write_annotated_nexus(mcc, tre)
png <- file.path(out, "outbreak20_mcc_hosts.png")
status <- system2("figtree", c("-graphic", "PNG", "-width", "1000", "-height", "1100", tre, png),
                  stdout = FALSE, stderr = FALSE)
cat(sprintf("figtree exit status %d, %s %s\n", status, png,
            if (file.exists(png)) "written" else "missing"))
grDevices::png(file.path(out, "outbreak20_phylogeny.png"), 1500, 1650, res = 150)
plot(fit, "phylogeny")
grDevices::dev.off()
