"""blobscope.dask.read_tiff: TIFF images read tile by tile (or strip by strip) without zarr,
against tifffile reading the whole image, and its refusals of files it cannot read."""

import os

import numpy as np
import pytest
import tifffile

da = pytest.importorskip("dask.array")
bd = pytest.importorskip("blobscope.dask")

SHAPE = (53, 75)  # odd sizes: tiles and strips overhang the edges


def pixels(dtype, rng):
    if dtype is bool:
        return rng.random(SHAPE) < 0.5
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, SHAPE, endpoint=True).astype(dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, bool])
@pytest.mark.parametrize("layout", [{"tile": (16, 32)}, {"rowsperstrip": 7}, {}],
                         ids=["tiles", "strips", "one-strip"])
@pytest.mark.parametrize("compression", [None, "zlib"])
@pytest.mark.parametrize("chunks", [None, 16, (20, 31), 64])
def test_blocks_equal_the_whole_image(tmp_path, dtype, layout, compression, chunks):
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, pixels(dtype, np.random.default_rng(len(str(layout)))),
                     compression=compression, **layout)
    whole = tifffile.imread(path)
    array = bd.read_tiff(path, chunks)
    assert array.shape == whole.shape and array.dtype == whole.dtype
    if chunks is None and "tile" in layout:
        assert array.chunksize == (16, 32)
    out = array.compute(scheduler="threads")
    assert out.dtype == whole.dtype
    np.testing.assert_array_equal(out, whole)


def test_a_horizontal_predictor_and_missing_tiles(tmp_path):
    image = np.arange(np.prod(SHAPE), dtype=np.uint16).reshape(SHAPE)
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, image, tile=(16, 16), compression="zlib", predictor=True)
    np.testing.assert_array_equal(bd.read_tiff(path, 20).compute(), image)
    # A tile without stored bytes reads as the fill value, as tifffile reads it.
    with tifffile.TiffFile(path, mode="r+b") as tif:
        counts = list(tif.pages[0].databytecounts)
        counts[1] = 0
        tif.pages[0].tags["TileByteCounts"].overwrite(counts)
    np.testing.assert_array_equal(bd.read_tiff(path).compute(), tifffile.imread(path))


def lying_counts(path, factor):
    with tifffile.TiffFile(path, mode="r+b") as tif:
        tag = tif.pages[0].tags["TileByteCounts"]
        tag.overwrite([count * factor for count in tif.pages[0].databytecounts])


def write_two(path):
    tifffile.imwrite(path, np.zeros((8, 8), np.uint8))
    tifffile.imwrite(path, np.ones((4, 4), np.uint8), append=True)


@pytest.mark.parametrize("make, reason", [
    (lambda p: write_two(p), "the TIFF file holds 2 images; choose one with series=K"),
    (lambda p: tifffile.imwrite(p, np.zeros((3, 8, 8), np.uint8), photometric="minisblack"),
     "a 3-D TIFF image (3 x 8 x 8"),
    (lambda p: tifffile.imwrite(p, np.zeros((8, 8, 3), np.uint8)), "axes YXS"),
    (lambda p: p.write_bytes(b"II*\0garbage"), "the TIFF file holds no image"),
    (lambda p: p.write_bytes(b"not a TIFF"), "tifffile:"),
    (lambda p: (tifffile.imwrite(p, np.ones((64, 64), np.uint8), tile=(16, 16)),
                os.truncate(p, os.path.getsize(p) - 300)), "beyond the end of the file"),
    (lambda p: (tifffile.imwrite(p, np.ones((64, 64), np.uint8), tile=(16, 16)),
                lying_counts(p, 40)), "more than a 16 x 16 segment of uint8 can hold"),
    (lambda p: os.mkfifo(p), "not a regular file"),
], ids=["two-images", "3-D", "rgb", "garbage", "not-tiff", "truncated", "lying-counts", "fifo"])
def test_refusals_name_the_file_in_one_line(tmp_path, make, reason):
    path = tmp_path / "scan.tif"
    make(path)
    with pytest.raises(ValueError) as caught:
        bd.read_tiff(path)
    message = str(caught.value)
    assert message.startswith("cannot read scan.tif: ") and "\n" not in message
    assert reason in message


def test_a_chosen_image_of_several(tmp_path):
    path = tmp_path / "two.tif"
    write_two(path)
    np.testing.assert_array_equal(bd.read_tiff(path, series=1).compute(), np.ones((4, 4)))


def test_a_file_changed_after_the_graph_was_made_is_refused(tmp_path):
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, np.zeros((32, 32), np.uint8), tile=(16, 16))
    array = bd.read_tiff(path)
    tifffile.imwrite(path, np.ones((32, 40), np.uint8), tile=(16, 16))
    with pytest.raises(ValueError, match="^cannot read scan.tif: the file changed"):
        array.compute()
