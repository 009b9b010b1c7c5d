# The two 352x288 sources of the mode-decision benchmarks, made with ffmpeg: a slow pan over a detailed
# fractal and a slow zoom into a noisy texture, both with light film-like noise. Sourced by
# bench/md-bdrate.sh and bench/stream-hashes.sh.
#   cif_sources DIR FRAMES   writes DIR/pan.yuv and DIR/zoom.yuv (4:2:0) unless they are there
cif_sources() {
  local dir=$1 frames=$2
  [ -f "$dir/pan.yuv" ] || {
    ffmpeg -v error -y -f lavfi -i "mandelbrot=s=1280x720:maxiter=800:start_scale=0.02:outer=normalized_iteration_count" \
      -frames:v 1 "$dir/pan.png"
    ffmpeg -v error -y -loop 1 -i "$dir/pan.png" \
      -vf "crop=352:288:x='200+t*30':y='200+t*12',noise=alls=3:allf=t,format=yuv420p" -r 30 -frames:v "$frames" \
      -f rawvideo "$dir/pan.yuv"
  }
  [ -f "$dir/zoom.yuv" ] || {
    ffmpeg -v error -y -f lavfi -i "nullsrc=s=1280x960,geq=lum='128+40*sin(X/23+3*sin(Y/41))+30*sin(Y/17+2*sin(X/29))+20*sin((X+Y)/7)*sin(X/53)':cb='128+30*sin(X/61+Y/90)':cr='128+30*cos(Y/47-X/80)',noise=alls=25:allf=u,gblur=sigma=1.2" \
      -frames:v 1 "$dir/zoom.png"
    ffmpeg -v error -y -loop 1 -i "$dir/zoom.png" \
      -vf "zoompan=z='1+0.004*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=352x288:fps=30,noise=alls=3:allf=t,format=yuv420p" \
      -frames:v "$frames" -f rawvideo "$dir/zoom.yuv"
  }
}
