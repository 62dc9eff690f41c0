# The blobscope package; blobscope.dask is its Dask face.
