#pragma once
// Star and bokeh sprites scattered over the background's bright areas: a placement mask, a grey
// sprite from the bundle ("STARS/star01".."star05", "bokeh01".."bokeh06") and a jittered grid.
// Works in place on _BackImageData; random numbers come from rand(), in a fixed order.
#include <cstdint>

// Placement weight per pixel (0 = no star), _ImageWidth * _ImageHeight bytes; only during DrawStars.
extern uint8_t* _StarMask;
// The grey sprite of starType, row by row; only during DrawStars.
extern uint8_t* _StarSprite;
extern int32_t _StarSpriteWidth;
extern int32_t _StarSpriteHeight;

// The whole scatter on _BackImageData; nothing when starType is 0 or _TerminateRendering is set.
void DrawStars();
// Allocates and fills _StarMask from the background by starMaskType.
void BuildStarMask();
// Loads the sprite of starType into _StarSprite (left null when missing or unreadable).
void LoadStarSprite();
// Releases _StarMask and _StarSprite and clears both pointers.
void ReleaseStarBuffers();

// Grid step of the scatter for the working image's size and the current parameters.
float StarGridStep();

// Adds one tinted sprite centred at (x, y) to the background.
void DrawStarSprite(int32_t x, int32_t y, float size, float angle, float value, float red, float green, float blue);
// The same on one thread (DrawStarSprite weighs large footprints on several); bit-identical.
void DrawStarSpriteOneThread(int32_t x, int32_t y, float size, float angle, float value, float red, float green,
                             float blue);
// Takes the brightest colour under the sprite's footprint and draws the sprite with it.
void DrawBokehSprite(int32_t x, int32_t y, float size, float angle, float value);
// Nearest sprite value at (fx, fy); 0 outside the sprite.
float StarSpritePixel(float fx, float fy);
// Bilinear sample of an 8-bit plane; 0 outside it.
float SampleBilinear(const uint8_t* plane, int32_t width, int32_t height, float fx, float fy);
// Integer hue, lightness and saturation on a 0..240 scale (hue 160 when undefined).
void RgbToHls(int32_t red, int32_t green, int32_t blue, int32_t& hue, int32_t& lightness, int32_t& saturation);
