% DESTRIPE_SAMPLE  The main job: restore the bundled striped sample with GLIM_c.
%   Writes, into the folder named by the variable outDir (default 'out'):
%     striped_sample.png   the striped input, as 8-bit grey
%     restored_sample.png  the restored image
%     comparison.png       input | restored | removed noise, side by side
if ~exist('outDir', 'var'), outDir = 'out'; end
if ~exist(outDir, 'dir'), mkdir(outDir); end

[striped, clean, lineFilter] = glim_striped_sample(256, 256);
imwrite(uint8(striped), fullfile(outDir, 'striped_sample.png'));
input = double(imread(fullfile(outDir, 'striped_sample.png')));

[M, N] = size(input);
dirac = zeros(M, N); dirac(1, 1) = 1;
filters = cat(3, lineFilter, dirac);       % stripes, and white noise
types = [2 2];                             % both quadratic
alphas = [0.01 0.1];
[restored, gap] = GLIM_c(input, 1, types, filters, alphas, 500, 1e-3, 1e6);

psnr = @(u) 10 * log10(255^2 / mean((u(:) - clean(:)).^2));
printf('PSNR against the clean scene: input %.2f dB, restored %.2f dB\n', psnr(input), psnr(restored));

imwrite(uint8(restored), fullfile(outDir, 'restored_sample.png'));
removed = input - restored;
noiseView = uint8(min(max(128 + 2 * removed, 0), 255));
gapBar = uint8(255 * ones(M, 8));
imwrite([uint8(input), gapBar, uint8(restored), gapBar, noiseView], fullfile(outDir, 'comparison.png'));
printf('Wrote %s, %s and %s\n', fullfile(outDir, 'striped_sample.png'), ...
       fullfile(outDir, 'restored_sample.png'), fullfile(outDir, 'comparison.png'));
