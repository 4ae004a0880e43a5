// Opens every file of the folder given as the argument and prints one line of what ImageJ read:
// figures <name> <width> <height> <channels> <slices> <frames> <bit depth> <pixel width>
// <pixel height> <unit>, then the mean, minimum and maximum of each image of the stack, all
// separated by tabs. "opening <name>" comes first: a file ImageJ cannot open shows a dialog
// and waits, and the caller names the file. "done" ends the run.
folder = getArgument();
names = getFileList(folder);
for (i = 0; i < names.length; i++) {
    print("opening " + names[i]);
    open(folder + "/" + names[i]);
    getDimensions(width, height, channels, slices, frames);
    getPixelSize(unit, pixelWidth, pixelHeight);
    line = "figures\t" + names[i] + "\t" + width + "\t" + height + "\t" + channels + "\t" +
           slices + "\t" + frames + "\t" + bitDepth() + "\t" + d2s(pixelWidth, -9) + "\t" +
           d2s(pixelHeight, -9) + "\t" + unit;
    for (k = 1; k <= nSlices; k++) {
        setSlice(k);
        getStatistics(area, mean, min, max);
        line = line + "\t" + d2s(mean, -9) + "\t" + d2s(min, -9) + "\t" + d2s(max, -9);
    }
    print(line);
    close();
}
print("done");
